// Placeholder entry point until the option parser and FUSE loop land.
#include <cstdio>
int main() { std::puts("corvex"); return 1; }
