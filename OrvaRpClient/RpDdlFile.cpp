#include "RpDdlFile.h"

// Placeholder until the device description writer lands.
int create_ddl_file() { return 0; }
