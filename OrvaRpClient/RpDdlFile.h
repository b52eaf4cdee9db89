// The device description file: written at every start from the gateway's
// PSTN configuration.
#pragma once

// 0 written; 1 the PSTN configuration cannot be read or holds no group;
// 2 the device description cannot be built or written.
int create_ddl_file();
