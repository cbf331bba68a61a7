// Must not build: the desktop sees nothing of the window.
#include "ui/run.h"
