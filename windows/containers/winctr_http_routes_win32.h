// The container routes that touch files or reach inside a distribution.
#pragma once

struct ContainerHostContext;
struct PipeStream;
struct HttpRequest;

void ctrhost_download_route(ContainerHostContext* context, PipeStream& stream,
                            const HttpRequest& request);
void ctrhost_upload_route(ContainerHostContext* context, PipeStream& stream,
                          const HttpRequest& request);
void ctrhost_wsl_route(ContainerHostContext* context, PipeStream& stream,
                       const HttpRequest& request);
