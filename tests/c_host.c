#include "tavrin_runtime_v2.h"
int main(void) { return tavrin_v2_runtime_get_abi_version() == 1 ? 0 : 1; }
