#include "platform/spawn.h"
