# Windows i686 (the shipped 32-bit user-mode target: built and linked, never run here)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TCM_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
