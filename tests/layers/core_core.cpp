// Builds: the core sees its own headers.
#include "core/net/serversocket.h"
