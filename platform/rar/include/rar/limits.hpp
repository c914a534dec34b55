#pragma once
// The one setting of the library beyond its C interface: the largest dictionary it decodes
// without asking (UCM_LARGEDICT); a caller that answers no gets ERAR_LARGE_DICT.
#include <cstdint>

namespace rar {

void set_dictionary_limit(std::uint64_t bytes);

}  // namespace rar
