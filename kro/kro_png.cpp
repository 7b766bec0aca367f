// stub
#include "kro_internal.h"
namespace kro::detail {}
