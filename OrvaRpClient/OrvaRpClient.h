// The agent's entry: process-wide settings, command line, run modes and the
// start sequence shared by console and service mode.
#pragma once

#include <atomic>

// Settings, written by the main thread while it parses the command line and
// read-only afterwards.
extern int g_httpPort;
extern char g_ddlPdlFileName[260];
extern int g_runAsService;
extern int g_uninstallService;

// Set when a new provisioning file has been stored and parses as XML;
// taken (exchanged to 0) by the discovery client before it re-provisions.
extern std::atomic<int> g_newPdlReceived;

// Fills the settings from the command line; 1 when it logged the usage text.
int parse_command_line(int argc, char* argv[]);

// Case-insensitive search of pattern in text; see the definition.
char* stristr(const char* text, const char* pattern);

// Start sequence (after removing the temporaries an earlier run's writes
// left in the configuration folder): 0 running; 2 device description,
// 3 discovery, 4 HTTP server failed.
int OrvaRpRun();

int OrvantaRpConsoleAppMain(int argc, char* argv[], int service);
int OrvantaRpServiceMain();
void stop_discovery();
// Ends the agent's threads before it leaves main, while the process-wide
// objects they use still exist: discovery first, then the HTTP server and
// its receive thread.
void stop_agent();

// The program entry, called by main().
int OrvaRpMain(int argc, char* argv[]);
