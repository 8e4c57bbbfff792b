// fontconfig keeps its configuration for the life of the process, which the
// leak checker of the sanitizer builds reports once the first widget has
// laid out text. Not ours to free.

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
