#include "velmora/host/platform/numeric_locale.hpp"

#include <clocale>

namespace velmora::host {

void keep_c_number_conversions() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace velmora::host
