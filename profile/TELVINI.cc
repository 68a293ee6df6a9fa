#include "profile/TELVINI.h"
