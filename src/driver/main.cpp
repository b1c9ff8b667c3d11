// SPDX-License-Identifier: MIT
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return vorcask::Run(vorcask::platform::CommandLine(argc, argv));
}
