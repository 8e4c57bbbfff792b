#pragma once
// Umbrella header of the TovrinModel module.
