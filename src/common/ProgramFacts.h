// The program's own facts, which the platform learns at start-up: its installation settings, its folder
// under the Windows tree and its version information.
#pragma once

// The freight system's folder under the Windows folder.
inline constexpr char kTarvoFolder[] = "Tarvo";

// Registers them with the platform. The program's entry point, every program that reaches its layers
// and every test process call it first, before anything reads a setting of the program.
void RegisterProgramFacts();
