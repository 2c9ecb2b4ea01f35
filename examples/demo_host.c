/* Demo host: loads libtavrin_runtime_v2 and shows what it is. */
#include <stdio.h>

#include "tavrin_runtime_v2.h"

static void print_surface(uint32_t surface, uint32_t features) {
  uint32_t missing = 0;
  int32_t complete = tavrin_v2_runtime_surface_check_features(features, surface, &missing);
  printf("  %-15s %s\n", tavrin_v2_runtime_surface_profile_name(surface),
         complete ? "complete" : "incomplete");
}

int main(void) {
  tavrin_v2_runtime_core_info_t core = {0};
  core.struct_size = sizeof(core);
  tavrin_v2_status_t rc = tavrin_v2_runtime_get_core_info(&core);
  if (rc != TAVRIN_V2_STATUS_OK) {
    fprintf(stderr, "get_core_info failed: %s\n", tavrin_v2_status_name(rc));
    return 1;
  }

  printf("libtavrin_runtime_v2 %s (abi %d)\n", core.info.version, tavrin_v2_runtime_get_abi_version());
  printf("  build:      %s\n", core.info.build);
  printf("  edition:    %s (%s, %s)\n", core.edition.edition, core.edition.edition_profile,
         core.edition.release_channel);
  printf("  transport:  %s, profile %s v%u\n", core.info.transport_provider, core.info.transport_profile,
         core.info.transport_profile_version);
  printf("  allocator:  %s\n", core.info.allocator_backend);
  printf("capabilities: version %u, connection 0x%llx, security 0x%llx\n",
         core.capabilities.capabilities_version, (unsigned long long)core.capabilities.connection_features,
         (unsigned long long)core.capabilities.security_features);

  char features[1024];
  size_t needed = tavrin_v2_format_runtime_feature_flags(core.info.feature_flags, features, sizeof(features));
  printf("features (0x%x, %zu chars):\n  %s\n", core.info.feature_flags, needed, features);

  printf("host surfaces:\n");
  for (uint32_t surface = TAVRIN_V2_RUNTIME_SURFACE_DISCOVERY; surface <= TAVRIN_V2_RUNTIME_SURFACE_REQUEST_DRIVER;
       ++surface) {
    print_surface(surface, core.info.feature_flags);
  }
  return 0;
}
