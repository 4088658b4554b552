#pragma once
// The topics each log destination of the process writes, from the settings record in force: event-log topics
// for the event log, log-file topics for every other destination (syslog included), "emul" for the emulator.

void ApplyServerLogTopics();
