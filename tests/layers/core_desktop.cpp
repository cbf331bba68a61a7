// Must not build: the core sees no desktop header, even one that needs nothing but Qt Core.
#include "desktop/msgbox.h"
