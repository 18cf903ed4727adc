// The runtime is mostly templates in its headers; this unit checks that the
// public header stands alone.
#include "platform/runtime/runtime.hpp"
