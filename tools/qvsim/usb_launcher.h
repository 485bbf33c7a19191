// `qvsim usb ...`: handed over to the helper program qvsim-usb, which alone links umockdev.
#pragma once

namespace qvsim {

// True when the command line is `qvsim usb ...`.
bool isUsbCommand(int argc, char** argv);

// Replaces this process with qvsim-usb and its arguments (those after "usb"). Returns only when
// that fails, with the exit status to end with, after saying why on standard error.
int runUsbHelper(int argc, char** argv);

}  // namespace qvsim
