// Built into each windowed program (see CMakeLists.txt). Under the leak
// checker of a sanitizer build, the toolkit's system libraries keep a few
// process-lifetime allocations that they never free; those are not ours to
// report, so the checker is told to pass over them.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n";
}
#endif
