#include "OrvaRpClient.h"

int main(int argc, char* argv[]) { return OrvaRpMain(argc, argv); }
