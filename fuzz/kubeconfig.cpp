// kubeconfig files: any bytes in; what parses merges into another
// configuration without taking its names from it.

#include "platform/kube/kubeconfig.hpp"

#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kube = vorn::platform::kube;
  const auto text = vorn::fuzz::as_text(data, size);
  auto config = kube::parse_kubeconfig(text, "/fuzz");
  if (!config) {
    (void)config.error().message();
    return 0;
  }
  kube::Kubeconfig first;
  first.current_context = "first";
  first.clusters["c"].server = "https://first";
  kube::merge_into(first, *config);
  vorn::fuzz::check(first.current_context == "first" && first.clusters.at("c").server == "https://first",
                    "a later file replaced an earlier one's entry", text);
  return 0;
}
