#include "netdir/NETDIR.h"
