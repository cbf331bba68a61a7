// For the targets that run a QApplication: fontconfig's pattern cache, filled when Qt first loads
// fonts, is never freed while the process lives, and a fuzzer never ends its QApplication. The
// suppression names that library only, so LeakSanitizer still checks our code and Qt's, by hand
// and in scripts/fuzz alike. Include in one file of the target.
#pragma once

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
