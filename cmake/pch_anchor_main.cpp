// The main of the executables that only carry a precompiled header for
// others to reuse (cmake/VornPch.cmake).
int main() { return 0; }
