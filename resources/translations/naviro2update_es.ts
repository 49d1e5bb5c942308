<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>Communication</name>
    <message>
        <source>Open port failed.</source>
        <translation>No se pudo abrir el puerto.</translation>
    </message>
    <message>
        <source>On port: %1 communication error occured!</source>
        <translation>¡Error de comunicación en el puerto %1!</translation>
    </message>
    <message>
        <source>Could not open port: %1</source>
        <translation>No se pudo abrir el puerto: %1</translation>
    </message>
    <message>
        <source>Connected to device: %1</source>
        <translation>Conectado al dispositivo: %1</translation>
    </message>
    <message>
        <source>Updating device on port: %1</source>
        <translation>Actualizando el dispositivo en el puerto: %1</translation>
    </message>
    <message>
        <source>Update done.</source>
        <translation>Actualización terminada.</translation>
    </message>
    <message>
        <source>Update failed.</source>
        <translation>La actualización falló.</translation>
    </message>
    <message>
        <source>Response from device on port: %1 is differend than expected!</source>
        <translation>¡La respuesta del dispositivo en el puerto %1 no es la esperada!</translation>
    </message>
    <message>
        <source>Operation timeout for port: %1.</source>
        <translation>Tiempo de espera agotado en el puerto %1.</translation>
    </message>
    <message>
        <source>Device on port: %1 successfully updated.</source>
        <translation>Dispositivo en el puerto %1 actualizado correctamente.</translation>
    </message>
    <message>
        <source>Cannot find device to flash.</source>
        <translation>No se encuentra ningún dispositivo para grabar.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Progress</source>
        <translation>Progreso</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Actualizar</translation>
    </message>
    <message>
        <source>NAVIRO2 update %1</source>
        <translation>Actualización de NAVIRO2 %1</translation>
    </message>
    <message>
        <source>Invalid file.</source>
        <translation>Archivo no válido.</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>Progreso de la actualización</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Estado</translation>
    </message>
</context>
</TS>
