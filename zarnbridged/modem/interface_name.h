// The modem IPC interface the channel is tied to.
#pragma once

constexpr char kInterfaceName[] = "svnet0";
