// The files page: its frame, the session controls and the service's pushes.
import { pageData, setupSession, showUnitSerial, standardPushes, subscribePushes } from "/static/js/common.js";

const data = pageData();
setupSession(data);
showUnitSerial(data);
subscribePushes(data.websocketPort, standardPushes());
