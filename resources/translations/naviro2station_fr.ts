<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>LiveStation</name>
    <message>
        <source>Slot %1: log</source>
        <translation>Emplacement %1 : journal</translation>
    </message>
</context>
<context>
    <name>SetupWindow</name>
    <message>
        <source>&amp;Remove the last slot</source>
        <translation>&amp;Retirer le dernier emplacement</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Enregistrer</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station set-up</source>
        <translation>%1 – configuration du poste NAVIRO2</translation>
    </message>
    <message>
        <source>empty: the image compiled in</source>
        <translation>vide : l&apos;image intégrée</translation>
    </message>
    <message>
        <source>empty: the image&apos;s own, filled in on saving</source>
        <translation>vide : celui de l&apos;image, rempli à l&apos;enregistrement</translation>
    </message>
    <message>
        <source>Slot</source>
        <translation>Emplacement</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>Place</source>
        <translation>Emplacement physique</translation>
    </message>
    <message>
        <source>Station &amp;name:</source>
        <translation>&amp;Nom du poste :</translation>
    </message>
    <message>
        <source>&amp;Image file:</source>
        <translation>Fichier &amp;image :</translation>
    </message>
    <message>
        <source>Its SHA-&amp;256:</source>
        <translation>Son SHA-&amp;256 :</translation>
    </message>
    <message>
        <source>Re&amp;cord file:</source>
        <translation>Fichier d&apos;en&amp;registrements :</translation>
    </message>
    <message>
        <source>Saved to %1.</source>
        <translation>Enregistré dans %1.</translation>
    </message>
    <message>
        <source>Not saved: %1</source>
        <translation>Non enregistré : %1</translation>
    </message>
    <message>
        <source>Plug a board into slot %1 (%2 set up so far).</source>
        <translation>Branchez une carte dans l&apos;emplacement %1 (%2 configurés jusqu&apos;ici).</translation>
    </message>
    <message>
        <source>the SHA-256 needs 64 hexadecimal digits</source>
        <translation>le SHA-256 doit avoir 64 chiffres hexadécimaux</translation>
    </message>
    <message>
        <source>the image %1 has the SHA-256 %2, not the one given</source>
        <translation>l&apos;image %1 a le SHA-256 %2, pas celui indiqué</translation>
    </message>
    <message>
        <source>no board</source>
        <translation>pas de carte</translation>
    </message>
    <message>
        <source>%1 is in the socket of slot %2, which is set up already: plug a board into slot %3.</source>
        <translation>%1 est dans le connecteur de l&apos;emplacement %2, déjà configuré : branchez une carte dans l&apos;emplacement %3.</translation>
    </message>
</context>
<context>
    <name>SlotTile</name>
    <message>
        <source>re-seat the board, then press Retry</source>
        <translation>replacez la carte, puis appuyez sur Réessayer</translation>
    </message>
    <message>
        <source>press Retry, or take the board out</source>
        <translation>appuyez sur Réessayer, ou retirez la carte</translation>
    </message>
    <message>
        <source>set the board aside; put in the next one</source>
        <translation>mettez la carte de côté ; placez la suivante</translation>
    </message>
    <message>
        <source>call engineering: the reason is in Log</source>
        <translation>appelez l&apos;ingénierie : la raison est dans le journal</translation>
    </message>
    <message>
        <source>at %1: %2</source>
        <translation>à %1 : %2</translation>
    </message>
    <message>
        <source>Stop slot %1</source>
        <translation>Arrêter l&apos;emplacement %1</translation>
    </message>
    <message>
        <source>Retry slot %1</source>
        <translation>Réessayer l&apos;emplacement %1</translation>
    </message>
    <message>
        <source>Log of slot %1</source>
        <translation>Journal de l&apos;emplacement %1</translation>
    </message>
    <message>
        <source>%1: flashing, %2 %</source>
        <translation>%1 : programmation, %2 %</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Arrêter</translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation>&amp;Réessayer</translation>
    </message>
    <message>
        <source>&amp;Log</source>
        <translation>&amp;Journal</translation>
    </message>
    <message>
        <source>PASS</source>
        <translation>RÉUSSI</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>ÉCHEC</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>en attente</translation>
    </message>
    <message>
        <source>waiting for the system</source>
        <translation>attente du système</translation>
    </message>
    <message>
        <source>set aside</source>
        <translation>mise de côté</translation>
    </message>
    <message>
        <source>flashing</source>
        <translation>programmation</translation>
    </message>
    <message>
        <source>flashing %1 %</source>
        <translation>programmation %1 %</translation>
    </message>
    <message>
        <source>PASS, asking</source>
        <translation>RÉUSSI, interrogation</translation>
    </message>
    <message>
        <source>PASS, restarting</source>
        <translation>RÉUSSI, redémarrage</translation>
    </message>
    <message>
        <source>PASS, restarted</source>
        <translation>RÉUSSI, redémarrée</translation>
    </message>
    <message>
        <source>at %1; taken out, put in the next board</source>
        <translation>à %1 ; retirée, placez la carte suivante</translation>
    </message>
    <message>
        <source>at %1: %2; taken out, put in the next board</source>
        <translation>à %1 : %2 ; retirée, placez la carte suivante</translation>
    </message>
    <message>
        <source>put a board in</source>
        <translation>placez une carte</translation>
    </message>
    <message>
        <source>out of %1; the board waits</source>
        <translation>plus de %1 ; la carte attend</translation>
    </message>
    <message>
        <source>same port as another slot; not flashed</source>
        <translation>même port qu&apos;un autre emplacement ; non programmée</translation>
    </message>
    <message>
        <source>another station&apos;s board (%1); not flashed</source>
        <translation>carte d&apos;un autre poste (%1) ; non programmée</translation>
    </message>
    <message>
        <source>asking the boot loader</source>
        <translation>interrogation du chargeur d&apos;amorçage</translation>
    </message>
    <message>
        <source>%1:%2 left, %3 kB/s</source>
        <translation>reste %1:%2, %3 ko/s</translation>
    </message>
    <message>
        <source>passed at %1; the board came back and is asked</source>
        <translation>réussie à %1 ; la carte est revenue et est interrogée</translation>
    </message>
    <message>
        <source>passed at %1</source>
        <translation>réussie à %1</translation>
    </message>
    <message>
        <source>remove the board</source>
        <translation>retirez la carte</translation>
    </message>
    <message>
        <source>passed at %1; remove the board</source>
        <translation>réussie à %1 ; retirez la carte</translation>
    </message>
    <message>
        <source>at %1: %2; remove the board</source>
        <translation>à %1 : %2 ; retirez la carte</translation>
    </message>
    <message>
        <source>board %1</source>
        <translation>carte %1</translation>
    </message>
    <message>
        <source>USB %1</source>
        <translation>USB %1</translation>
    </message>
    <message>
        <source>checking in</source>
        <translation>enregistrement</translation>
    </message>
    <message>
        <source>the factory&apos;s system is asked whether to flash it</source>
        <translation>le système de l&apos;usine est consulté avant de la flasher</translation>
    </message>
    <message>
        <source>scan the label</source>
        <translation>scannez l&apos;étiquette</translation>
    </message>
    <message>
        <source>the board waits, unflashed, for its label</source>
        <translation>la carte attend son étiquette, sans être flashée</translation>
    </message>
    <message>
        <source>label %1</source>
        <translation>étiquette %1</translation>
    </message>
    <message>
        <source>put in the next board: it takes label %1</source>
        <translation>insérez la prochaine carte : elle reçoit l&apos;étiquette %1</translation>
    </message>
</context>
<context>
    <name>StationWindow</name>
    <message>
        <source>R&amp;esume</source>
        <translation>Re&amp;prendre</translation>
    </message>
    <message>
        <source>Take the drain back: new boards are taken again</source>
        <translation>Annuler le vidage : les nouvelles cartes sont de nouveau prises</translation>
    </message>
    <message>
        <source>Read-only: this window shows a station that runs elsewhere; it cannot stop, retry or drain it.</source>
        <translation>Lecture seule : cette fenêtre montre un poste qui tourne ailleurs ; elle ne peut ni l&apos;arrêter, ni réessayer, ni le vider.</translation>
    </message>
    <message>
        <source>yield %1 %</source>
        <translation>rendement %1 %</translation>
    </message>
    <message>
        <source>yield –</source>
        <translation>rendement –</translation>
    </message>
    <message>
        <source>Close the station</source>
        <translation>Fermer le poste</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>Continuer</translation>
    </message>
    <message numerus="yes">
        <source>Stop %n update(s) and close</source>
        <translation>
            <numerusform>Arrêter %n mise à jour et fermer</numerusform>
            <numerusform>Arrêter %n mises à jour et fermer</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) under way would be stopped and recorded as interrupted.</source>
        <translation>
            <numerusform>%n mise à jour en cours serait arrêtée et enregistrée comme interrompue.</numerusform>
            <numerusform>%n mises à jour en cours seraient arrêtées et enregistrées comme interrompues.</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Drain</source>
        <translation>&amp;Vider</translation>
    </message>
    <message>
        <source>Take no new board; close once the updates under way have finished</source>
        <translation>Ne prendre aucune nouvelle carte ; fermer quand les mises à jour en cours sont terminées</translation>
    </message>
    <message>
        <source>NAVIRO2 station</source>
        <translation>Poste NAVIRO2</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station</source>
        <translation>%1 – poste NAVIRO2</translation>
    </message>
    <message>
        <source>image %1, SHA-256 %2</source>
        <translation>image %1, SHA-256 %2</translation>
    </message>
    <message>
        <source>%1 boards/h</source>
        <translation>%1 cartes/h</translation>
    </message>
    <message>
        <source>– boards/h</source>
        <translation>– cartes/h</translation>
    </message>
    <message>
        <source>PASS %1   FAIL %2   %3   slots %4 of %5</source>
        <translation>RÉUSSI %1   ÉCHEC %2   %3   emplacements %4 sur %5</translation>
    </message>
    <message>
        <source>Records cannot be written (%1): %2 wait; no new board is taken until they are written.</source>
        <translation>Les enregistrements ne peuvent pas être écrits (%1) : %2 en attente ; aucune nouvelle carte n&apos;est prise tant qu&apos;ils ne sont pas écrits.</translation>
    </message>
    <message>
        <source>Draining: no new board is taken; the station closes when the updates under way have finished.</source>
        <translation>Vidage : aucune nouvelle carte n&apos;est prise ; le poste se ferme quand les mises à jour en cours sont terminées.</translation>
    </message>
    <message numerus="yes">
        <source>%n label(s) waiting for their boards:</source>
        <translation>
            <numerusform>%n étiquette attend sa carte :</numerusform>
            <numerusform>%n étiquettes attendent leurs cartes :</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) wait for delivery to the factory&apos;s system (the check-out).</source>
        <translation>
            <numerusform>%n enregistrement attend sa livraison au système de l&apos;usine (check-out).</numerusform>
            <numerusform>%n enregistrements attendent leur livraison au système de l&apos;usine (check-out).</numerusform>
        </translation>
    </message>
    <message>
        <source>Scan a label</source>
        <translation>Scannez une étiquette</translation>
    </message>
    <message>
        <source>for the next board</source>
        <translation>pour la prochaine carte</translation>
    </message>
    <message>
        <source>for slot %1</source>
        <translation>pour l&apos;emplacement %1</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>Opérateur</translation>
    </message>
    <message>
        <source>Lot</source>
        <translation>Lot</translation>
    </message>
    <message>
        <source>Work order</source>
        <translation>Ordre de fabrication</translation>
    </message>
    <message>
        <source>Restart the station: %1. No new board is taken until then.</source>
        <translation>Redémarrez la station : %1. Aucune nouvelle carte n’est prise d’ici là.</translation>
    </message>
</context>
<context>
    <name>SupervisorWindow</name>
    <message>
        <source>%1 - NAVIRO2 stations</source>
        <translation>%1 - stations NAVIRO2</translation>
    </message>
    <message>
        <source>Stations on %1, read-only</source>
        <translation>Stations sur %1, en lecture seule</translation>
    </message>
    <message>
        <source>before this window</source>
        <translation>avant cette fenêtre</translation>
    </message>
    <message>
        <source>%1 stopped; last heard at %2</source>
        <translation>%1 s&apos;est arrêtée ; dernières nouvelles à %2</translation>
    </message>
    <message>
        <source>%1 is offline (it ended without stopping); last heard at %2</source>
        <translation>%1 est hors ligne (elle s&apos;est terminée sans s&apos;arrêter) ; dernières nouvelles à %2</translation>
    </message>
    <message>
        <source>%1 has said nothing since %2</source>
        <translation>%1 ne dit plus rien depuis %2</translation>
    </message>
    <message>
        <source>Stations on %1; commands go to them through the broker</source>
        <translation>Stations sur %1 ; les commandes leur parviennent par le broker</translation>
    </message>
    <message>
        <source>%1 refused: %2</source>
        <translation>%1 refusée : %2</translation>
    </message>
    <message>
        <source>%1: no answer from the station (the broker drops a command this user may not send)</source>
        <translation>%1 : pas de réponse de la station (le broker écarte une commande que cet utilisateur n&apos;a pas le droit d&apos;envoyer)</translation>
    </message>
</context>
</TS>
