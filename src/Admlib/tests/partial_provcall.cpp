// A stand-in Provcall.dll for the binding tests: no code of its own, only an export list (made
// from Provcall's) that forwards every Tspi function but one to a copy of the real library.
namespace {
[[maybe_unused]] constexpr int kForwardsOnly = 0;
}  // namespace
