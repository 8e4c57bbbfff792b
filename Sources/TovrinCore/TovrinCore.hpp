#pragma once
// Umbrella header of the TovrinCore module.
