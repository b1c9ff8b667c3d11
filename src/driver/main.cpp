// SPDX-License-Identifier: MIT
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  vorcask::platform::PrepareProcess();
  // Memory can run out in the few allocations outside the image buffer;
  // an image being written is abandoned as the stack unwinds.
  try {
    return vorcask::Run(vorcask::CommandLineArguments(argc, argv));
  } catch (...) {
    try {
      vorcask::platform::ShowWarning("vorcask: error: there is not enough memory");
    } catch (...) {
      // Not even that line could be had.
    }
    vorcask::platform::ShowMessage(vorcask::kErrorCreate);
    return vorcask::kExitFailure;
  }
}
