/*
 * Defines the error that connects to unheard addresses give.
 */
#include "ble/radio.h"

namespace ble {

const base::Error ErrUnknownDevice("device not found; scan again");

}  // namespace ble
