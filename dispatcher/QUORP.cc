#include "dispatcher/QUORP.h"
