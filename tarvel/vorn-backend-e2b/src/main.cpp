// vorn-backend-e2b: one connector request on standard input ("info" or
// "deploy"), one reply line on standard output.

#include "tarvel/vorn-backend-e2b/src/wire.hpp"

int main() { return vorn::sandbox_connector::run(vorn::backend_e2b::connector()); }
