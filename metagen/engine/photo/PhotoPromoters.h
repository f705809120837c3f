#pragma once

// Connects the five photo promoters to their rows of the engine's registration table.
void MetaGenRegisterPhotoPromoters();
