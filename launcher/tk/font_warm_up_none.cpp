// Systems whose Tk draws text through the system's own fonts: nothing to load beforehand.
#include "launcher/tk/font_warm_up.h"

namespace tk::font_warm_up {

void start() {}
void finish() {}

}  // namespace tk::font_warm_up
