#pragma once
// Umbrella header of the TovrinLink module.
