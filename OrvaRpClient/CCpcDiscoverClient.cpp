#include "CCpcDiscoverClient.h"

// Placeholder until the discovery client lands.
CCpcDiscoverClient::CCpcDiscoverClient() = default;
CCpcDiscoverClient::~CCpcDiscoverClient() = default;
int CCpcDiscoverClient::Initialize(int, const char*) { return 0; }
int CCpcDiscoverClient::Uninitialize() { return 0; }
int CCpcDiscoverClient::threadFunction(int parameter) { return parameter == 1 ? 0 : 1; }
