// The standalone server: wiring only.
#include <cstdio>

int main() { return 0; }
