# Build conventions shared by every component. Components call:
#   tcm_library(name [SHARED|STATIC|MODULE] SOURCES ... [LIBS ...] [DEF file.def])
#   tcm_executable(name SOURCES ... [LIBS ...])
#   tcm_test(name SOURCES ... [LIBS ...] [SIM] [WINE_GROUP g] [TIMEOUT s] [LABELS ...] [ENV ...])
#                                                     unit test (GoogleTest)
#   tcm_wine_test(test [SIM] [GROUP g] ...)          properties of a Windows test added by hand
#   tcm_fuzzer(name SOURCES ... [LIBS ...] [CORPUS dir])
#   tcm_benchmark(name SOURCES ... [LIBS ...])
#   tcm_widl(OUT var IDL file [HEADER] [IID] [PROXY] [DLLDATA] [TLB])
include_guard(GLOBAL)

option(TCM_WERROR   "Treat warnings as errors" OFF)
option(TCM_SANITIZE "Native: build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TCM_FUZZ     "Native clang: build libFuzzer targets (and nothing but portable code)" OFF)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Programs and DLLs side by side, so tests find what they load
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(WIN32)
  set(TCM_WINDOWS ON)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TCM_WIN64 ON)    # tests run under wine64
  else()
    set(TCM_WIN64 OFF)   # i686: built and linked only
  endif()
else()
  set(TCM_WINDOWS OFF)
  set(TCM_WIN64 OFF)
endif()
set(TCM_NATIVE $<NOT:$<BOOL:${TCM_WINDOWS}>>)

# ---- compile options ---------------------------------------------------------------------------
add_library(tcm_options INTERFACE)
target_compile_options(tcm_options INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wno-unused-parameter
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<BOOL:${TCM_WINDOWS}>>>:-Wnon-virtual-dtor>)
if(TCM_WERROR)
  target_compile_options(tcm_options INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc 12 reports these falsely inside inlined standard containers at -O2/-O3; they stay
    # visible as warnings.
    target_compile_options(tcm_options INTERFACE -Wno-error=array-bounds -Wno-error=stringop-overflow)
    # At -O3 (the benchmark build) it also reports table-driven tests' std::vector members as
    # maybe uninitialised on exception paths; the test builds (-O1) keep that warning an error.
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(tcm_options INTERFACE -Wno-error=maybe-uninitialized)
    endif()
  endif()
endif()
target_include_directories(tcm_options INTERFACE ${PROJECT_SOURCE_DIR}/include)
if(TCM_WINDOWS)
  target_compile_definitions(tcm_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 UNICODE _UNICODE)
  # Sections start on page boundaries in the file as well as in memory, so Wine maps a program or
  # DLL straight from the file instead of reading every section, the debug information included,
  # into memory at each start (a 20 MB test program started with half the system time).
  target_link_options(tcm_options INTERFACE -Wl,--file-alignment=4096)
endif()
if(TCM_SANITIZE AND NOT TCM_WINDOWS)
  target_compile_options(tcm_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tcm_options INTERFACE -fsanitize=address,undefined)
endif()
if(TCM_FUZZ)
  # Every library and program of the fuzz configuration carries libFuzzer's coverage and the
  # sanitizers, so a fuzz target gets feedback from, and ASan sees over-reads in, the code it
  # tests and not only its own driver. The fuzz targets add the libFuzzer runtime when linked.
  target_compile_options(tcm_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tcm_options INTERFACE -fsanitize=address,undefined)
endif()

# ---- dependencies ----------------------------------------------------------------------------
if(TCM_WINDOWS)
  set(TCM_DEPS_CACHE "$ENV{TCM_DEPS_CACHE}")
  if(NOT TCM_DEPS_CACHE)
    if(DEFINED ENV{XDG_CACHE_HOME})
      set(TCM_DEPS_CACHE "$ENV{XDG_CACHE_HOME}/tcm-deps")
    else()
      set(TCM_DEPS_CACHE "$ENV{HOME}/.cache/tcm-deps")
    endif()
  endif()
  string(REGEX REPLACE "-gcc-posix$" "" _triple "${CMAKE_C_COMPILER}")
  get_filename_component(_triple "${_triple}" NAME)
  set(TCM_OPENSSL_ROOT "${TCM_DEPS_CACHE}/openssl-${_triple}" CACHE PATH "static libcrypto for this target")
  if(NOT EXISTS "${TCM_OPENSSL_ROOT}/lib/libcrypto.a")
    message(FATAL_ERROR "No libcrypto at ${TCM_OPENSSL_ROOT}: run scripts/install-deps.sh")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${TCM_OPENSSL_ROOT}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TCM_OPENSSL_ROOT}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
  # GoogleTest built from Debian's sources with the cross compiler
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    if(TARGET ${_t})
      target_compile_options(${_t} PRIVATE -w)
    endif()
  endforeach()
else()
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()
find_package(Threads REQUIRED)
enable_testing()

# ---- Wine harness (Windows x86_64 only) --------------------------------------------------------
# Windows tests run in groups (see tcm_test): each group has a Wine prefix, a wineserver and, if
# one of its tests needs it, a simulator of its own, so that groups run side by side and never
# meet in the registry, the registration files or the chip. A group's prefix is a fresh copy of
# one template prefix made once by wineboot (slow: scripts/test.sh makes it while the build runs,
# else the first group to start does); its tests run one at a time.
if(TCM_WIN64)
  set(TCM_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "private Wine prefix of test programs run by hand")
  set(TCM_WINE_DIR "${CMAKE_BINARY_DIR}/wine")  # template/ and one folder per group
  configure_file(${PROJECT_SOURCE_DIR}/scripts/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()

# The chip simulator the tests of other programs talk to: the release build of the benchmark
# configuration (a sanitizer build spent more processor time than the tests it served, nearly all
# of it starting and ending sanitized processes). The Windows end-to-end tests need it; native
# tests fall back to this configuration's simulator without it. The simulator's own tests and
# fuzzers check it under the sanitizers.
set(TCM_SIM_EXE "" CACHE FILEPATH "release tcmsim for the tests of the programs that talk to the chip")

# tcm_uses_simulator(target): the test program starts the simulator named by TCMSIM_EXE.
function(tcm_uses_simulator target)
  if(TCM_SIM_EXE)
    target_compile_definitions(${target} PRIVATE TCMSIM_EXE="${TCM_SIM_EXE}")
  else()
    target_compile_definitions(${target} PRIVATE TCMSIM_EXE="$<TARGET_FILE:tcmsim>")
    add_dependencies(${target} tcmsim)
  endif()
endfunction()

# _tcm_wine_group(group): the fixture wine.<group> of a group of Windows tests, added when the
# group is first named: the group's simulators started with a fresh state (their ports in the
# group's sim/ports and sim/second/ports) while the group's prefix is copied from the template,
# its device driver library pointed at the first, and the group's wineserver (one for every
# program of the group); stopping it ends both. Every group has its simulator, as every test had
# when they all shared one prefix.
function(_tcm_wine_group group)
  get_property(made GLOBAL PROPERTY TCM_WINE_GROUP_${group})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY TCM_WINE_GROUP_${group} ON)
  set(dir ${TCM_WINE_DIR}/${group})
  set(scripts ${PROJECT_SOURCE_DIR}/scripts)
  set(sim)
  if(TCM_SIM_EXE)
    set(sim ${dir}/sim)
  endif()
  add_test(NAME wine.start.${group}
           COMMAND ${scripts}/wine-session.sh start ${dir}/prefix ${TCM_WINE_DIR}/template ${sim} ${TCM_SIM_EXE})
  add_test(NAME wine.stop.${group} COMMAND ${scripts}/wine-session.sh stop ${dir}/prefix ${sim})
  set_tests_properties(wine.start.${group} PROPERTIES FIXTURES_SETUP wine.${group} TIMEOUT 600)
  set_tests_properties(wine.stop.${group} PROPERTIES FIXTURES_CLEANUP wine.${group} TIMEOUT 120)
endfunction()

# tcm_wine_test(test [SIM] [GROUP group] [TIMEOUT s] [LABELS ...] [ENV ...]): the ctest properties
# of a Windows test program registered with add_test. Its group's fixture makes ctest start it
# before the tests outside any group; among the Windows tests the longest start first, by COST,
# a tenth of the declared time-out. Without GROUP, a test that needs the simulator (SIM) is a
# group of its own, named after the test, and every other test is in the group "unit". Tests of one group run one after the other in the group's prefix; a SIM test finds
# its simulator's ports in TCM_SIM_DIR/ports.
function(tcm_wine_test test)
  cmake_parse_arguments(A "SIM" "GROUP;TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT A_GROUP)
    if(A_SIM)
      string(REGEX REPLACE "^win\\." "" A_GROUP "${test}")
    else()
      set(A_GROUP unit)
    endif()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_SIM AND NOT TCM_SIM_EXE)
    message(STATUS "${test}: no TCM_SIM_EXE, end-to-end test disabled")
    set_tests_properties(${test} PROPERTIES DISABLED TRUE)
    return()
  endif()
  _tcm_wine_group(${A_GROUP})
  set(dir ${TCM_WINE_DIR}/${A_GROUP})
  list(APPEND A_ENV "TCM_WINEPREFIX=${dir}/prefix")
  if(A_SIM)
    list(APPEND A_ENV "TCM_SIM_DIR=Z:${dir}/sim")
    list(APPEND A_LABELS e2e)
  endif()
  math(EXPR cost "${A_TIMEOUT} / 10")
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine.${A_GROUP} TIMEOUT ${A_TIMEOUT} COST ${cost}
                       LABELS "wine;${A_LABELS}" RESOURCE_LOCK wine.${A_GROUP} ENVIRONMENT "${A_ENV}")
endfunction()

# ---- helpers -----------------------------------------------------------------------------------
function(_tcm_common t)
  target_link_libraries(${t} PRIVATE tcm_options)
endfunction()

function(tcm_library name)
  cmake_parse_arguments(A "SHARED;STATIC;MODULE;OBJECT" "DEF" "SOURCES;LIBS;PUBLIC_LIBS;INCLUDES" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  elseif(A_MODULE)
    set(kind MODULE)
  elseif(A_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  _tcm_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} PUBLIC ${A_PUBLIC_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  if(A_DEF AND TCM_WINDOWS)
    # .def exports keep i686 stdcall names undecorated
    target_sources(${name} PRIVATE ${A_DEF})
    target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()
  if(kind STREQUAL "SHARED" OR kind STREQUAL "MODULE")
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
endfunction()

function(tcm_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _tcm_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# A GoogleTest program, one ctest entry that runs all its cases in one process: natively a
# process per case cost four times the processor time of the cases themselves (sanitizer start-up,
# and a simulator started again for every case where a suite shares one); under Wine every
# process start costs time too, and the entry needs the wine fixture. gtest's output names a
# failing case (ctest --output-on-failure); run one case with the program's --gtest_filter. On
# i686 the test is built and linked only.
# Order: ctest starts the Windows groups' fixtures and tests first (ctest runs what other entries
# depend on first), then the rest by cost, highest first. A native test's cost is what ctest
# measured in earlier runs, unless it names one (COST, seconds): the few long ones do, so that a
# fresh build folder starts them among the fuzz runs (their seconds) and ends with the many short
# tests instead of a long one started last.
function(tcm_test name)
  cmake_parse_arguments(A "SIM" "TIMEOUT;WINE_GROUP;COST" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(TCM_FUZZ)
    # The fuzz configuration builds fuzz targets only; the target exists so that component
    # files may still set its properties.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _tcm_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT TCM_WINDOWS)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "native;${A_LABELS}" ENVIRONMENT "${A_ENV}")
    if(A_COST)
      set_tests_properties(${name} PROPERTIES COST ${A_COST})
    endif()
  elseif(TCM_WIN64)
    if(A_SIM AND NOT TCM_SIM_EXE)
      message(STATUS "${name}: no TCM_SIM_EXE, end-to-end test not registered")
      return()
    endif()
    set(sim)
    if(A_SIM)
      set(sim SIM)
    endif()
    set(group)
    if(A_WINE_GROUP)
      set(group GROUP ${A_WINE_GROUP})
    endif()
    add_test(NAME win.${name} COMMAND ${name})
    tcm_wine_test(win.${name} ${sim} ${group} TIMEOUT ${A_TIMEOUT} LABELS ${A_LABELS} ENV ${A_ENV})
  endif()
endfunction()

# The fuzz smoke run: the fuzzer (arguments: program, seconds, work corpus, seed corpus if any)
# with its output kept in a log next to the work corpus. It prints one coverage line, how many
# edges the program carries (driver and every library under test) and how many the run reached,
# and the whole log when the fuzzer fails.
set(_TCM_FUZZ_SMOKE [=[
fuzzer=$0 seconds=$1 work=$2
shift 2
log="$work.log"
mkdir -p "$work" || exit 1
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 "$work" "$@" >"$log" 2>&1
rc=$?
awk -v name="$(basename "$fuzzer")" '
  /INFO: Loaded [0-9]+ modules/ { edges = $0; sub(/.*\(/, "", edges); sub(/ .*/, "", edges) }
  /DONE +cov:/ { for (i = 1; i <= NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1) } }
  /stat::number_of_executed_units:/ { runs = $2 }
  END { printf "fuzz coverage %s: %s edges instrumented, cov %s ft %s after %s runs\n", name, edges, cov, ft, runs }' "$log"
[ "$rc" -eq 0 ] || cat "$log"
exit "$rc"
]=])

# A libFuzzer target. With TCM_FUZZ (clang) it is a real fuzzer with a short ctest run; otherwise
# it is built against a small replay driver that runs its seed corpus as a regression test.
function(tcm_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(TCM_WINDOWS)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  if(TCM_FUZZ)
    add_executable(${name} ${A_SOURCES})
    _tcm_common(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     sh -c "${_TCM_FUZZ_SMOKE}" $<TARGET_FILE:${name}> ${A_SECONDS} ${work} ${A_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600 COST ${A_SECONDS} LABELS fuzz)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/harness/fuzz_replay.cpp)
    _tcm_common(${name})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    if(A_CORPUS)
      add_test(NAME replay.${name} COMMAND ${name} ${A_CORPUS})
      set_tests_properties(replay.${name} PROPERTIES TIMEOUT 120 LABELS native)
    endif()
  endif()
endfunction()

function(tcm_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(TCM_WINDOWS OR TCM_FUZZ OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _tcm_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# widl: generate from an IDL file. Outputs go to the current binary dir, named after the IDL.
#   tcm_widl(OUT <var> IDL <file> [HEADER] [IID] [PROXY] [DLLDATA] [TLB])
# The target's own widl from mingw-w64-tools (plain "widl" belongs to another package).
if(TCM_WINDOWS)
  find_program(TCM_WIDL NAMES ${TCM_TRIPLE}-widl REQUIRED)
endif()
function(tcm_widl)
  cmake_parse_arguments(A "HEADER;IID;PROXY;DLLDATA;TLB" "OUT;IDL" "DEPENDS" ${ARGN})
  get_filename_component(base ${A_IDL} NAME_WE)
  get_filename_component(idl ${A_IDL} ABSOLUTE)
  get_filename_component(idldir ${idl} DIRECTORY)
  if(TCM_WIN64)
    set(bits -m64)
    set(wlib /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
  else()
    set(bits -m32)
    set(wlib /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)  # stdole2.tlb is the same for both
  endif()
  set(widl ${TCM_WIDL} ${bits} -I/usr/include/wine/wine/windows -I${idldir} -I${PROJECT_SOURCE_DIR}/include -L${wlib})
  set(outs)
  set(bd ${CMAKE_CURRENT_BINARY_DIR})
  if(A_HEADER)
    add_custom_command(OUTPUT ${bd}/${base}.h COMMAND ${widl} -h -o ${bd}/${base}.h ${idl} DEPENDS ${idl} ${A_DEPENDS} VERBATIM)
    list(APPEND outs ${bd}/${base}.h)
  endif()
  if(A_IID)
    add_custom_command(OUTPUT ${bd}/${base}_i.c COMMAND ${widl} -u -o ${bd}/${base}_i.c ${idl} DEPENDS ${idl} ${A_DEPENDS} VERBATIM)
    list(APPEND outs ${bd}/${base}_i.c)
  endif()
  if(A_PROXY)
    add_custom_command(OUTPUT ${bd}/${base}_p.c COMMAND ${widl} -Oif -p -o ${bd}/${base}_p.c ${idl} DEPENDS ${idl} ${A_DEPENDS} VERBATIM)
    list(APPEND outs ${bd}/${base}_p.c)
  endif()
  if(A_DLLDATA)
    add_custom_command(OUTPUT ${bd}/${base}_dlldata.c COMMAND ${widl} --dlldata-only -o ${bd}/${base}_dlldata.c ${base} DEPENDS ${idl} VERBATIM)
    list(APPEND outs ${bd}/${base}_dlldata.c)
  endif()
  if(A_TLB)
    add_custom_command(OUTPUT ${bd}/${base}.tlb COMMAND ${widl} -t -o ${bd}/${base}.tlb ${idl} DEPENDS ${idl} ${A_DEPENDS} VERBATIM)
    list(APPEND outs ${bd}/${base}.tlb)
  endif()
  set(${A_OUT} ${outs} PARENT_SCOPE)
endfunction()
