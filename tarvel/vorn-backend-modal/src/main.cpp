// vorn-backend-modal: one connector request on standard input ("info" or
// "deploy"), one reply line on standard output. Modal itself is reached only
// through vorn-modal-sidecar.

#include "tarvel/vorn-backend-modal/src/wire.hpp"

int main() { return vorn::sandbox_connector::run(vorn::backend_modal::connector()); }
