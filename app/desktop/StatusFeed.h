#pragma once

class TCheckService;
class TInstanceEndpoint;

// Answers the endpoint's status requests from the service, and sends each change of the
// service's state to the endpoint's followers as one JSON line. The link ends with the endpoint;
// the service must outlive it.
void ServeStatus(TInstanceEndpoint& Endpoint, TCheckService& Service);
