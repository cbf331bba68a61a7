// Must not build: the core is compiled without Qt Widgets.
#include <QWidget>
