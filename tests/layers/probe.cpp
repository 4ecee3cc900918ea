// Compiled by the layer checks of tests/layers/CMakeLists.txt with the include path of one of the
// add-on's libraries: LAYER_PROBE_HEADER names the one header it includes.
#include LAYER_PROBE_HEADER
