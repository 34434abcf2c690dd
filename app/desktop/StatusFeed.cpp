#include "desktop/StatusFeed.h"

#include "desktop/SingleInstance.h"
#include "service/CheckService.h"
#include "service/ServiceStatus.h"

void ServeStatus(TInstanceEndpoint& Endpoint, TCheckService& Service) {
    Endpoint.OnStatus = [&Service](bool Json) {
        const TServiceStatus status = Service.Status();
        return Json ? ServiceStatus::Json(status) : ServiceStatus::Text(status);
    };
    QObject::connect(&Service, &TCheckService::StatusChanged, Endpoint.Context(),
                     [&Endpoint, &Service] {
                         // Nobody follows most of the time: then nothing is made.
                         if (Endpoint.Followers() > 0)
                             Endpoint.Broadcast(ServiceStatus::Json(Service.Status()) + "\n");
                     });
}
