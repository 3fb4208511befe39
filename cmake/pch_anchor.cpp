// The source of the targets that only carry a precompiled header for others
// to reuse (cmake/VornPch.cmake): it has to compile to something.
