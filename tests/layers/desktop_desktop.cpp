// Builds: the desktop sees its own headers and the core's.
#include "core/net/serversocket.h"
#include "desktop/msgbox.h"
