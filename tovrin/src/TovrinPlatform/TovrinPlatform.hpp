#pragma once
// Umbrella header of the TovrinPlatform module.
