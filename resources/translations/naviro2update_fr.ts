<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>Communication</name>
    <message>
        <source>Open port failed.</source>
        <translation>Échec de l'ouverture du port.</translation>
    </message>
    <message>
        <source>On port: %1 communication error occured!</source>
        <translation>Erreur de communication sur le port %1 !</translation>
    </message>
    <message>
        <source>Could not open port: %1</source>
        <translation>Impossible d'ouvrir le port : %1</translation>
    </message>
    <message>
        <source>Connected to device: %1</source>
        <translation>Connecté à l'appareil : %1</translation>
    </message>
    <message>
        <source>Updating device on port: %1</source>
        <translation>Mise à jour de l'appareil sur le port : %1</translation>
    </message>
    <message>
        <source>Update done.</source>
        <translation>Mise à jour terminée.</translation>
    </message>
    <message>
        <source>Update failed.</source>
        <translation>Échec de la mise à jour.</translation>
    </message>
    <message>
        <source>Response from device on port: %1 is differend than expected!</source>
        <translation>La réponse de l'appareil sur le port %1 n'est pas celle attendue !</translation>
    </message>
    <message>
        <source>Operation timeout for port: %1.</source>
        <translation>Délai dépassé sur le port %1.</translation>
    </message>
    <message>
        <source>Device on port: %1 successfully updated.</source>
        <translation>Appareil sur le port %1 mis à jour avec succès.</translation>
    </message>
    <message>
        <source>Cannot find device to flash.</source>
        <translation>Aucun appareil à flasher n'a été trouvé.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Progress</source>
        <translation>Progression</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Mettre à jour</translation>
    </message>
    <message>
        <source>NAVIRO2 update %1</source>
        <translation>Mise à jour NAVIRO2 %1</translation>
    </message>
    <message>
        <source>Invalid file.</source>
        <translation>Fichier non valide.</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>Progression de la mise à jour</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>État</translation>
    </message>
</context>
</TS>
