// Kavorin Pro, the desktop program: the launcher. Wiring only.
#include "launcher.h"

int main(int argc, char** argv) { return kv::desktop::launcher_main(argc, argv); }
