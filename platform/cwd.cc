#include "platform/cwd.h"
