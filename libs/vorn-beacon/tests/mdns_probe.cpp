// The discovery run the namespace tests start inside a namespace.

#include "netns_support.hpp"

int main() { return vorn::beacon::testing::run_discovery_probe(); }
