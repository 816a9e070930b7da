#include "app/polykeep.h"

int main(int argc, char** argv) { return RunPolykeep(argc, argv); }
