// The shared library's code comes whole from the core archive.
